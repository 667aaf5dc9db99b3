#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "shell/app_handle.hpp"

namespace tovrin::test_hooks {

// Opens each address through an opener listening on a Unix socket (the demo's,
// tests/demo/demo_opener.cpp, which opens it as the user with the user's own browser): one line
// with the address goes out, one line comes back, "ok" or "error <why>". No answer within
// `limit` is a failure too.
class SocketUrlOpener final : public shell::UrlOpener {
  public:
    explicit SocketUrlOpener(std::filesystem::path socket,
                             std::chrono::milliseconds limit = std::chrono::seconds(5))
        : socket_(std::move(socket)), limit_(limit) {}

    Result<> open_url(std::string_view url) override;

  private:
    std::filesystem::path socket_;
    std::chrono::milliseconds limit_;
};

}  // namespace tovrin::test_hooks
