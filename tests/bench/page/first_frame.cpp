// Measures how long a windowed program takes from its exec to the first frame with content in its
// window: starts the program, finds the top-level window it maps on the X display, and checks
// the window's pixels at every damage report (and every few milliseconds besides). A frame has
// content when enough of its pixels differ from the colour of its bottom-right corner, so an
// empty window, a blank web view and a bare page background do not count.
//
//   tovrin_bench_first_frame [--save FILE.ppm] [--timeout SECONDS] [--verbose] -- PROGRAM [ARGS...]
//
// Prints the milliseconds from exec to that frame on standard output, then ends the program
// (SIGTERM, then SIGKILL) and waits for it. Exit status 0 when a content frame was seen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pixels that must differ from the corner before a frame counts as content: a few words of text.
constexpr long CONTENT_PIXELS = 100;
// The smallest window taken for the program's own (GTK's helper windows are 1 x 1 or off-screen).
constexpr int MIN_SIDE = 100;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::set<Window> top_levels(Display* display) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::set<Window> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) !=
        0) {
        for (unsigned int i = 0; i < count; ++i) {
            found.insert(children[i]);
        }
        XFree(children);
    }
    return found;
}

struct Shot {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    int width = 0;
    int height = 0;

    bool make(Display* display, int w, int h) {
        width = w;
        height = h;
        image = XShmCreateImage(
            display, DefaultVisual(display, DefaultScreen(display)),
            static_cast<unsigned int>(DefaultDepth(display, DefaultScreen(display))), ZPixmap,
            nullptr, &shm, static_cast<unsigned int>(w), static_cast<unsigned int>(h));
        if (image == nullptr) {
            return false;
        }
        const auto bytes = static_cast<std::size_t>(image->bytes_per_line) *
                           static_cast<std::size_t>(image->height);
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            return false;
        }
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        const bool attached = XShmAttach(display, &shm) != 0;
        XSync(display, False);
        shmctl(shm.shmid, IPC_RMID, nullptr);
        return attached;
    }

    bool grab(Display* display, Window window) {
        return XShmGetImage(display, window, image, 0, 0, AllPlanes) != 0;
    }

    long differing() const {
        const unsigned long corner = XGetPixel(image, width - 2, height - 2);
        long count = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (XGetPixel(image, x, y) != corner) {
                    ++count;
                }
            }
        }
        return count;
    }

    void save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff),
                                     static_cast<char>((pixel >> 8) & 0xff),
                                     static_cast<char>(pixel & 0xff)};
                out.write(rgb, 3);
            }
        }
    }
};

void end_child(pid_t child) {
    kill(child, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace

// A window that changes or goes away between two looks is no reason to end: the look fails, and
// the next one is taken.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

int main(int argc, char** argv) {
    std::string save_path;
    double timeout_s = 30;
    bool verbose = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--save" && first + 1 < argc) {
            save_path = argv[++first];
        } else if (arg == "--timeout" && first + 1 < argc) {
            timeout_s = std::atof(argv[++first]);
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(
            stderr,
            "usage: %s [--save FILE.ppm] [--timeout SECONDS] [--verbose] -- PROGRAM [ARGS...]\n",
            argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    int damage_event = 0;
    int damage_error = 0;
    if (display == nullptr || !XShmQueryExtension(display) ||
        !XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "first_frame: needs an X display with MIT-SHM and DAMAGE\n");
        return 2;
    }
    XSetErrorHandler(&ignore_x_error);
    const std::set<Window> before = top_levels(display);

    const double start = now_ms();
    const pid_t child = fork();
    if (child == 0) {
        // The program does not outlive the measurement, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(argv[first], argv + first);
        std::perror("exec");
        _exit(127);
    }
    if (child < 0) {
        std::perror("fork");
        return 2;
    }

    const double deadline = start + timeout_s * 1000.0;
    Window window = 0;
    Shot shot;
    Damage damage = 0;
    std::optional<double> seen;
    while (!seen && now_ms() < deadline) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "first_frame: the program ended before it showed content\n");
            return 1;
        }
        if (window == 0) {
            for (Window candidate : top_levels(display)) {
                if (before.contains(candidate)) {
                    continue;
                }
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, candidate, &attributes) != 0 &&
                    attributes.map_state == IsViewable && attributes.width >= MIN_SIDE &&
                    attributes.height >= MIN_SIDE && attributes.x >= 0 && attributes.y >= 0) {
                    window = candidate;
                    if (!shot.make(display, attributes.width, attributes.height)) {
                        std::fprintf(stderr, "first_frame: cannot share an image with X\n");
                        end_child(child);
                        return 2;
                    }
                    damage = XDamageCreate(display, window, XDamageReportNonEmpty);
                    if (verbose) {
                        std::fprintf(stderr, "first_frame: window mapped at %.1f ms\n",
                                     now_ms() - start);
                    }
                    break;
                }
            }
            if (window == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        // Drain the damage reports; whether or not one came, look at the window.
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        XDamageSubtract(display, damage, None, None);
        const double at = now_ms();
        XWindowAttributes now_attributes{};
        const bool same_size = XGetWindowAttributes(display, window, &now_attributes) != 0 &&
                               now_attributes.map_state == IsViewable &&
                               now_attributes.width >= shot.width &&
                               now_attributes.height >= shot.height;
        if (same_size && shot.grab(display, window) && shot.differing() >= CONTENT_PIXELS) {
            seen = at;
            break;
        }
        // Wait for the next report, at most a few milliseconds.
        const int fd = ConnectionNumber(display);
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval wait{0, 4000};
        select(fd + 1, &fds, nullptr, nullptr, &wait);
    }
    if (seen && !save_path.empty()) {
        shot.save(save_path);
    }
    end_child(child);
    if (!seen) {
        std::fprintf(stderr, "first_frame: no content frame within %.0f s\n", timeout_s);
        return 1;
    }
    std::printf("%.1f\n", *seen - start);
    return 0;
}
