# Helpers shared by every folder of the project.

# Warnings for the project's own code. They are errors when the project is built on its own
# (TOVRIN_WARNINGS_AS_ERRORS follows PROJECT_IS_TOP_LEVEL), so that a project that embeds this one
# with a newer compiler is not stopped by warnings that compiler adds.
function(tovrin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  # GCC's -Wconversion leaves changes of signedness to -Wsign-conversion, which the project does
  # not take; clang's -Wconversion includes it. The fuzz build's clang keeps GCC's rule.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  if(TOVRIN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 reports overlapping copies inside libstdc++'s own string concatenation, and strings
  # inside a disengaged std::optional as maybe used uninitialised, when it optimises hard (known
  # false positives of that release); they say nothing about our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()

# tovrin_library(<name> SOURCES ... [DEPS ...])
# A static library of one folder; its public headers are reached as "<folder>/<header>.hpp"
# from the src directory.
function(tovrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tovrin_warnings(${name})
endfunction()

# tovrin_test(<name> SOURCES ... [DEPS ...] [LABEL <label>] [SERIAL <filter>] [PROPERTIES ...])
# A GoogleTest executable whose cases are registered with CTest one by one. LABEL (default unit)
# is the CTest label of every case, so that `ctest -L <label>` runs a kind of test alone:
#   unit         fast, headless, in one process or with a few short-lived children
#   integration  headless, but across process or network boundaries at length: the stand-ins,
#                the proxy cores, probe processes, the whole program without its window
#   window       the program's window under Xvfb (GTK and WebKit)
#   page         the page's own suites (Node, Vitest, Chromium); see tests/ui
# PROPERTIES are CTest properties for every case (default: TIMEOUT 120). SERIAL is a GoogleTest
# filter of cases that CTest runs with no other test beside them: cases whose outcome other tests'
# load on the machine can change (for instance every loopback port a check frees for its core
# being open to any other process's next connection meanwhile).
function(tovrin_test name)
  cmake_parse_arguments(ARG "" "LABEL;SERIAL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_PROPERTIES)
    set(ARG_PROPERTIES TIMEOUT 120)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_LABEL MATCHES "^(unit|integration|window|page)$")
    message(FATAL_ERROR "tovrin_test(${name}): unknown LABEL ${ARG_LABEL}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  # tovrin_test_main (tests/support/test_guard.hpp): every process a test starts ends with it.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tovrin_test_support tovrin_test_main
                                                    GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE TOVRIN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  tovrin_warnings(${name})
  if(ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL}"
                         PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL}"
                         PROPERTIES LABELS ${ARG_LABEL} RUN_SERIAL TRUE ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES})
  endif()
endfunction()

# tovrin_pack_assets(<name> DIR <directory> SYMBOL <symbol> [DEPENDS ...])
# A static library that holds every file under <directory>, packed by the asset packer, and
# defines tovrin::shell::packed_page_assets(). DEPENDS names what produces the directory (for a
# page that the build generates, the stamp of that step).
function(tovrin_pack_assets name)
  cmake_parse_arguments(ARG "" "DIR;SYMBOL" "DEPENDS" ${ARGN})
  # A folder that the build generates changes its file names from build to build: its DEPENDS
  # stand for it. A folder in the source tree is followed file by file.
  set(inputs "")
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${ARG_DIR}/*")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  add_custom_command(
    OUTPUT "${out}.bin" "${out}.cpp"
    COMMAND tovrin_asset_packer "${ARG_DIR}" "${out}.bin" "${out}.cpp" "${ARG_SYMBOL}"
    DEPENDS tovrin_asset_packer ${inputs} ${ARG_DEPENDS}
    COMMENT "Packing ${ARG_DIR}"
    VERBATIM)
  add_library(${name} STATIC "${out}.cpp")
  set_source_files_properties("${out}.cpp" PROPERTIES OBJECT_DEPENDS "${out}.bin")
  target_link_libraries(${name} PUBLIC tovrin_shell)
endfunction()

# tovrin_embed_text(<output.cpp> INPUT <file> HEADER <include> NAMESPACE <ns> SYMBOL <name>)
# Generates, whenever <file> changes, a source that defines `const std::string_view <name>` in
# <ns> with the file's bytes; <include> declares it.
function(tovrin_embed_text output)
  cmake_parse_arguments(ARG "" "INPUT;HEADER;NAMESPACE;SYMBOL" "" ${ARGN})
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${ARG_INPUT} -DOUTPUT=${output} -DHEADER=${ARG_HEADER}
            -DNAMESPACE=${ARG_NAMESPACE} -DSYMBOL=${ARG_SYMBOL}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake"
    DEPENDS "${ARG_INPUT}" "${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake"
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
endfunction()
