// Any bytes as the standard input of a probe process, read by its input reader: at most the one
// line before the first line feed is handed on, and only when it is shorter than the reader's
// limit; nothing else ever is, and the reader always ends once the input does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.hpp"
#include "node_checks/node_probe.hpp"
#include "platform/platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovrin;
    platform::ignore_broken_pipe_signal();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto pipe = platform::create_pipe();
    TOVRIN_FUZZ_CHECK(pipe.has_value());
    std::thread writer([&input, writer = std::move(pipe->writer)]() mutable {
        // The reader may stop early, past its limit: the rest then finds no reader.
        (void)writer.write(input);
    });
    auto channel = std::make_shared<node_checks::ProfileChannel>();
    {
        // Closed once the reader is done, so that a writer still holding bytes it stopped
        // reading is not left waiting.
        platform::PipeReader reader = std::move(pipe->reader);
        node_checks::read_probe_profile_line(reader, node_checks::ProfileSender(channel));
    }
    writer.join();

    TOVRIN_FUZZ_CHECK(channel->closed());
    const std::optional<std::string> line = channel->receive(std::chrono::milliseconds(0));
    const std::size_t feed = input.find('\n');
    if (feed != std::string_view::npos && feed < node_checks::PROFILE_LINE_CAP) {
        TOVRIN_FUZZ_CHECK(line.has_value());
        TOVRIN_FUZZ_CHECK(*line == input.substr(0, feed));
    } else {
        TOVRIN_FUZZ_CHECK(!line.has_value());
    }
    return 0;
}
