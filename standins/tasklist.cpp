// Stands in for the Windows process list. Understands only "/FO CSV /NH": one line per process,
// `"image","pid","session name","session number","memory"` with CRLF line ends. On Linux the
// image is the executable's file name with ".exe" added where it lacks it; processes of this user
// are in session "Console" 1, all others in "Services" 0.
//
// Control: a file `<invoked path>.fake.txt` is printed instead, byte for byte; "exit" in the
// control file fixes the exit code.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "standin.hpp"

namespace {

// The image name, or an empty text for a kernel thread (which has no command line).
std::string image_name(const std::filesystem::path& process_dir) {
    std::ifstream cmdline(process_dir / "cmdline");
    if (cmdline.get() == std::char_traits<char>::eof()) {
        return {};
    }
    std::error_code error;
    std::string name =
        std::filesystem::read_symlink(process_dir / "exe", error).filename().string();
    if (error || name.empty()) {
        std::ifstream comm(process_dir / "comm");
        std::getline(comm, name);
    }
    if (name.empty()) {
        return name;
    }
    std::string lowered;
    for (const char c : name) {
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!lowered.ends_with(".exe")) {
        name += ".exe";
    }
    return name;
}

// Resident memory in KiB with thousands separated by commas, as the Windows list shows it.
std::string memory_text(const std::filesystem::path& process_dir) {
    std::ifstream statm(process_dir / "statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    statm >> size >> resident;
    const std::string digits =
        std::to_string(resident * static_cast<unsigned long long>(::getpagesize()) / 1024);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text.push_back(',');
        }
        text.push_back(digits[i]);
    }
    return text + " K";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovrin;
    const auto invoked = standins::invoked_path(argv[0]);
    const auto control = standins::control(invoked);
    const std::string_view usage = "/FO CSV /NH";
    if (argc != 4 || std::string(argv[1]) + " " + argv[2] + " " + argv[3] != usage) {
        std::cerr << "ERROR: Invalid argument/option.\n";
        return 1;
    }

    std::filesystem::path fixture = invoked;
    fixture += ".fake.txt";
    if (auto text = platform::read_file(fixture)) {
        std::cout << *text;
    } else {
        const uid_t user = ::getuid();
        // Processes come and go while /proc is read: a failing step ends the listing, never the
        // program.
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            const std::filesystem::directory_entry& entry = *it;
            const std::string pid = entry.path().filename().string();
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) != 0) {
                continue;  // ended meanwhile
            }
            const std::string name = image_name(entry.path());
            if (name.empty()) {
                continue;
            }
            const bool own = info.st_uid == user;
            std::cout << '"' << name << R"(",")" << pid << R"(",")"
                      << (own ? R"(Console","1",")" : R"(Services","0",")")
                      << memory_text(entry.path()) << "\"\r\n";
        }
    }
    std::cout.flush();
    return static_cast<int>(standins::control_number(control, "exit").value_or(0));
}
