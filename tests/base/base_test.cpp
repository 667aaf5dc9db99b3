/*
 * Checks two base helpers by example: parse_u32_decimal against a table of accepted and refused
 * texts, and Poisonable after an exception escapes while a lock guard is held.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/numbers.hpp"
#include "base/poisonable.hpp"

namespace tovrin {
namespace {

TEST(U32Decimal, TakesDigitsWithAnOptionalPlusUpToTheLimit) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // Leading zeros past ten digits still parse, while 4294967296, one past the limit, is refused;
    // a sign other than one leading plus, spaces and a hex prefix are refused too.
    const Case cases[] = {
        {"0", 0u},
        {"42", 42u},
        {"+7", 7u},
        {"007", 7u},
        {"4294967295", 4294967295u},
        {"00000000004294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        // The quoted text names the failing case, so an empty input stays visible.
        EXPECT_EQ(parse_u32_decimal(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(PoisonableLock, AnExceptionWhileHeldPoisonsIt) {
    Poisonable<int> value(1);
    try {
        auto guard = value.lock();
        *guard = 2;
        // The guard is destroyed while this exception unwinds, and that poisons the value.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    auto guard = value.lock();
    // A guard of a poisoned value tests false, yet it still dereferences.
    EXPECT_FALSE(guard);
    EXPECT_EQ(*guard, 2);  // the value stays reachable for those who go on with it
    const auto moved = std::move(guard);
    EXPECT_FALSE(moved);  // a guard handed on still says so
}

}  // namespace
}  // namespace tovrin
