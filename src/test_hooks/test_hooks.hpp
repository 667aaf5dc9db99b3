#pragma once

// The test hooks of whole-program tests, linked only into test builds (the build option
// TOVRIN_TEST_HOOKS): a trace of the program's life and of the page's calls, scripts that act in
// the page as a user would, a resize and a picture of the window, the elevation prompt's answers
// and an extra certificate authority. Each is switched on by an environment variable:
//
//   TOVRIN_TEST_TRACE        a file; one line is appended for each step the program takes
//   TOVRIN_TEST_PAGE_SCRIPT  a script run in the page once it has loaded, after the helpers of
//                            page_script_prelude.js (report, snapshot, until, button, …)
//   TOVRIN_TEST_RESIZE       "<width>x<height>": the window is resized to it after the page loads,
//                            and each size it takes from then on is traced
//   TOVRIN_TEST_SNAPSHOT     a PNG file: a picture of the page, taken 1.5 s after it loads, or,
//                            with a page script, when the script emits "test-snapshot"
//   TOVRIN_TEST_CA_FILE      a PEM file of an authority the subscription download, the
//                            connectivity checks and the update check also trust
//   TOVRIN_TEST_CHECK_URLS   two URLs separated by one space, in place of the connectivity
//                            check's endpoints (plain http allowed); anything else is ignored
//   TOVRIN_TEST_UPDATER_CONFIG  a JSON object: the update channel (the entry "updater") in place
//                            of the configuration's
//   TOVRIN_TEST_SERVICE_SITE an http or https origin: the service's web site, whose purchase and
//                            account pages the program opens, in place of the configuration's
//   TOVRIN_TEST_URL_OPENER   a Unix socket: web pages open through the opener listening there
//                            (url_opener.hpp) instead of through GIO
//
// and the elevation prompt's answer by a file beside the program (elevation_answers.hpp).
//
// A test build never asks the product's public endpoints: the connectivity checks go through the
// stand-in tunnel core's proxy, and the compiled-in update channel counts as absent unless
// TOVRIN_TEST_UPDATER_CONFIG names one.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/instrumentation.hpp"

namespace tovrin::test_hooks {

// The instrumentation that the environment asks for. Its objects live as long as the process.
app::Instrumentation from_environment();

// The two endpoint URLs of a TOVRIN_TEST_CHECK_URLS value: exactly two http or https URLs
// separated by one space; nothing for any other text.
std::optional<std::array<std::string, 2>> parse_check_urls(std::string_view text);

// The connectivity settings of a test build: the stand-in tunnel core's route, the endpoints of
// TOVRIN_TEST_CHECK_URLS and the authority of TOVRIN_TEST_CA_FILE.
controller::ConnectivitySettings connectivity_from_environment();

// The update channel of a test build: TOVRIN_TEST_UPDATER_CONFIG, read at each call, takes the
// place of the entry "updater" (a value that is not a JSON object removes it); without it, an
// entry equal to the compiled-in one is removed, and one a test put in its place stays.
void adjust_plugins_from_environment(updates::PluginSettings& plugins);

}  // namespace tovrin::test_hooks
