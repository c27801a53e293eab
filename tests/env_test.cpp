#include "env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace env = tarvix_uploader_lib::env;

namespace {

using test_support::ScopedEnv;

using Opt = std::optional<std::string>;

TEST(Env, DryRunSwitch) {
    struct Case {
        Opt value;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"1", true},     {"true", true},   {"  yes \t", true}, {"TRUE", true},
        {"On", true},          {"\u00a0on\u3000", true},          {"0", false},      {"off", false},
        {"false", false},      {"no", false},   {"", false},      {"2", false},       {"enabled", false},
        {"y", false},          {"yes please", false},             {"\xff" "1", false},  // not UTF-8: unset
    };
    for (const auto& c : cases) {
        ScopedEnv v("TARVIX_DRY_RUN", c.value);
        EXPECT_EQ(env::dry_run_enabled(), c.on) << c.value.value_or("<unset>");
    }
}

TEST(Env, BaseUrlAndOriginKey) {
    struct Case {
        Opt value;
        std::string base_url;
        Opt key;
    };
    const std::string prod(env::kProductionOrigin);
    const Case cases[] = {
        {std::nullopt, prod, std::nullopt},
        {"", prod, std::nullopt},
        {"  ///  ", prod, std::nullopt},
        {"\xff", prod, std::nullopt},  // not UTF-8 counts as unset
        // Production in its accepted spellings: no key, but the configured text is used as written.
        {"https://www.tarvix.gg", "https://www.tarvix.gg", std::nullopt},
        {"HTTPS://WWW.TARVIX.GG", "HTTPS://WWW.TARVIX.GG", std::nullopt},
        {"https://tarvix.gg///", "https://tarvix.gg", std::nullopt},
        {" https://www.tarvix.gg/ ", "https://www.tarvix.gg", std::nullopt},
        // Not production: another scheme, a path, another host.
        {"http://www.tarvix.gg", "http://www.tarvix.gg", "www_tarvix_gg"},
        {"https://www.tarvix.gg/api", "https://www.tarvix.gg/api", "www_tarvix_gg_api"},
        {"http://127.0.0.1:8080///  ", "http://127.0.0.1:8080", "127_0_0_1_8080"},
        {"https://Staging.Tarvix.gg", "https://Staging.Tarvix.gg", "staging_tarvix_gg"},
        // An upper-case scheme is not removed; its "://" becomes three "_".
        {"HTTPS://staging.example", "HTTPS://staging.example", "https___staging_example"},
        // Only a scheme: trailing slashes go first, so the scheme stays and gives the key.
        {"https://", "https:", "https"},
        // Inner runs of "_" stay, outer ones are trimmed; each non-ASCII character is one "_".
        {"https://-a--b-.", "https://-a--b-.", "a__b"},
        {"https://bücher.example", "https://bücher.example", "b_cher_example"},
        {"https://例え.jp", "https://例え.jp", "jp"},
    };
    for (const auto& c : cases) {
        ScopedEnv v("TARVIX_API_BASE_URL", c.value);
        const std::string label = c.value.value_or("<unset>");
        EXPECT_EQ(env::api_base_url(), c.base_url) << label;
        EXPECT_EQ(env::custom_origin_key(), c.key) << label;
    }
}

TEST(Env, PunctuationOnlyOriginStillGetsItsOwnKey) {
    // These addresses are not production, so they must never share production's ledger and
    // token, although the character mapping alone leaves nothing of them.
    struct Case {
        const char* value;
        const char* base_url;
    };
    const Case cases[] = {
        {"https://...", "https://..."}, {"https://:::/", "https://:::"}, {"http://--", "http://--"},
        {"???", "???"},                 {"https://例", "https://例"},
    };
    std::optional<std::string> previous;
    for (const auto& c : cases) {
        ScopedEnv v("TARVIX_API_BASE_URL", std::string(c.value));
        const auto key = env::custom_origin_key();
        ASSERT_TRUE(key.has_value()) << c.value;
        ASSERT_FALSE(key->empty());
        EXPECT_NE(key->front(), '_');
        EXPECT_NE(key->back(), '_');
        for (const char ch : *key) {
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << *key;
        }
        EXPECT_EQ(env::custom_origin_key(), key) << "stable across calls";
        EXPECT_NE(key, previous) << "distinct addresses get distinct keys";
        previous = key;
        EXPECT_EQ(env::api_base_url(), c.base_url);
    }
}

// A user name, a password or a query in the address would be shown with every address the log
// writes and kept in the names of the ledger and token files: such an address is refused, with an
// error that repeats none of it.
TEST(Env, BaseUrlWithCredentialsOrAQueryIsRefusedWithoutRepeatingThem) {
    const std::string credentials =
        "TARVIX_API_BASE_URL must not contain a user name or password (\"user:password@\"): they would be written to "
        "the log and into file names. Set it to the service's address alone.";
    const std::string query =
        "TARVIX_API_BASE_URL must not contain a query (\"?…\"): it would be written to the log and into file names. "
        "Set it to the service's address alone.";
    struct Case {
        Opt value;
        Opt error;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"https://www.tarvix.gg", std::nullopt},
        {"http://127.0.0.1:8080/api/", std::nullopt},
        {"https://staging.example/u@ploads", std::nullopt},  // an "@" in the path names nobody
        {"\xff?x@y", std::nullopt},                           // not UTF-8 counts as unset
        {"https://agent:hunter2@staging.example", credentials},
        {"  http://agent:hunter2@127.0.0.1:8080/api/  ", credentials},
        {"https://agent@staging.example", credentials},
        {"https://agent:hun@ter2@staging.example", credentials},
        {"agent:hunter2@staging.example", credentials},  // without a scheme
        {"https://agent:hunter2@staging.example/api?key=hunter2", credentials},
        {"https://staging.example/api?key=hunter2", query},
        {"https://staging.example?key=hunter2", query},
        {"http://127.0.0.1:8080/?", query},
    };
    for (const auto& c : cases) {
        ScopedEnv v("TARVIX_API_BASE_URL", c.value);
        EXPECT_EQ(env::api_base_url_error(), c.error) << c.value.value_or("<unset>");
    }
}

TEST(Env, StartupScanAndMockScenario) {
    struct Case {
        Opt value;
        bool scan;
        Opt scenario;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {"", false, std::nullopt},
        {"   ", false, std::nullopt},
        {"1", true, "1"},
        {" yes\n", true, "yes"},
        {"true", true, "true"},
        {"TRUE", false, "true"},  // the scan gate respects letter case, the scenario does not
        {"Yes", false, "yes"},
        {"on", false, "on"},
        {" Rate_Limit ", false, "rate_limit"},
        {"\xff", false, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv scan("TARVIX_STARTUP_SCAN", c.value);
        ScopedEnv scenario("TARVIX_MOCK_SCENARIO", c.value);
        EXPECT_EQ(env::startup_scan_requested(), c.scan) << c.value.value_or("<unset>");
        EXPECT_EQ(env::mock_scenario(), c.scenario) << c.value.value_or("<unset>");
    }
}

}  // namespace
