#pragma once

#include <string_view>

// The node checks' own texts. Only the run's refusals reach the user; a failed check of one
// server shows as its state, and its message is dropped.
namespace tovrin::node_checks::messages {

// Probe core profiles.
inline constexpr std::string_view PROFILE_NOT_CHECKABLE = "Профиль не поддерживает проверку";

// Check of one server.
inline constexpr std::string_view NO_LOCAL_PORT = "Нет локального порта";
inline constexpr std::string_view NO_PROBE_CORE = "Не найдено ядро проверки";
inline constexpr std::string_view PROBE_CORE_NOT_STARTED = "Ядро проверки не запустилось";
inline constexpr std::string_view PREPARE_FAILED = "Не удалось подготовить проверку";

// Probe processes.
inline constexpr std::string_view PROFILE_TOO_LARGE = "Профиль проверки слишком большой";
inline constexpr std::string_view NO_PROBE_MODULE = "Не найден модуль проверки";
inline constexpr std::string_view PROBE_START_FAILED = "Не удалось запустить проверку";
inline constexpr std::string_view PROFILE_HANDOVER_FAILED = "Не удалось передать профиль проверки";

// The run.
inline constexpr std::string_view RUN_BUSY = "Проверка уже идёт";

}  // namespace tovrin::node_checks::messages
