// Any bytes as the kernel's socket table, read for the listeners of one port (the first two
// bytes of the input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/posix/proc_net_tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto inodes = tovrin::platform::posix::loopback_listener_inodes(table, port);

    std::size_t lines = 1;
    for (const char c : table) {
        lines += c == '\n' ? 1 : 0;
    }
    // At most one listener per line, each a non-zero number the table wrote.
    TOVRIN_FUZZ_CHECK(inodes.size() <= lines);
    for (const std::uint64_t inode : inodes) {
        TOVRIN_FUZZ_CHECK(inode != 0);
        TOVRIN_FUZZ_CHECK(table.find(std::to_string(inode)) != std::string_view::npos);
    }
    return 0;
}
