#pragma once

#include <string_view>

// The texts of import offers and the service's pages, shown to the user as they stand.
namespace tovrin::onboarding::messages {

inline constexpr std::string_view OFFER_UNREADABLE =
    "Не удалось открыть ссылку. Скопируйте HTTPS-ссылку подписки с сайта и добавьте вручную.";
inline constexpr std::string_view OFFER_EXPIRED =
    "Ссылка устарела. Нажмите «Добавить в Tovrin VPN» на сайте ещё раз.";
inline constexpr std::string_view UNKNOWN_PAGE = "Неизвестная страница";
inline constexpr std::string_view BROWSER_FAILED_BEFORE = "Не удалось открыть браузер. Откройте ";
inline constexpr std::string_view BROWSER_FAILED_AFTER = " вручную.";

}  // namespace tovrin::onboarding::messages
