// Writes each argument after the first, one per line, to the file the first argument names.
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    for (int i = 2; i < argc; ++i) {
        out << argv[i] << '\n';
    }
    return out.good() ? 0 : 1;
}
