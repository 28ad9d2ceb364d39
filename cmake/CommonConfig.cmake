# The one build configuration every target of the project links (velmora_common_cfg): the C++
# standard, the warnings, the sanitizers or the fuzzer's instrumentation, Debian's hardening
# flags and the release definitions. A folder adds its own sources and libraries, never flags
# of its own or another folder's. The presets (CMakePresets.json) pick the options.
include_guard(GLOBAL)

option(VELMORA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMORA_FUZZ "Build the libFuzzer targets; every library gets their instrumentation (clang only)" OFF)
option(VELMORA_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's code" OFF)

# Debian's hardening flags (fortify, stack protector, relro, bind-now) as dpkg-buildflags gives
# them: on by default for an optimised build on Debian, so a package made from any build
# folder is hardened. A sanitizer, fuzz or debug build leaves them off (fortify needs -O and
# would hide what ASan sees).
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS AND NOT VELMORA_SANITIZE AND NOT VELMORA_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(hardening_default ON)
else()
    set(hardening_default OFF)
endif()
option(VELMORA_DEB_HARDENING "Compile and link with Debian's hardening flags from dpkg-buildflags"
       ${hardening_default})

add_library(velmora_common_cfg INTERFACE)
target_compile_features(velmora_common_cfg INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

# Our code is warning-free; third-party headers are pulled in as SYSTEM.
target_compile_options(velmora_common_cfg INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic>
    $<$<BOOL:${VELMORA_WARNINGS_AS_ERRORS}>:-Werror>)
# Qt's debug output is compiled out of release builds, whatever the generator.
target_compile_definitions(velmora_common_cfg INTERFACE $<$<CONFIG:Release>:QT_NO_DEBUG_OUTPUT>)

if(VELMORA_SANITIZE)
    set(sanitizers -fsanitize=address,undefined -fno-omit-frame-pointer
                   -fno-sanitize-recover=undefined)
    target_compile_options(velmora_common_cfg INTERFACE ${sanitizers})
    target_link_options(velmora_common_cfg INTERFACE -fsanitize=address,undefined)
endif()

if(VELMORA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "The fuzz targets need clang: use the preset fuzz")
    endif()
    # Every library carries the fuzzer's coverage and the sanitizers; the fuzz targets add
    # libFuzzer's main (fuzz/CMakeLists.txt).
    target_compile_options(velmora_common_cfg INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer
        -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/../fuzz/ubsan-ignorelist.txt)
    target_link_options(velmora_common_cfg INTERFACE -fsanitize=address,undefined)
endif()

if(VELMORA_DEB_HARDENING)
    if(NOT DPKG_BUILDFLAGS)
        message(FATAL_ERROR "VELMORA_DEB_HARDENING needs dpkg-buildflags (package dpkg-dev)")
    endif()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        # hardening=+all adds bind-now, which Debian 12 leaves off by default.
        execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                                ${DPKG_BUILDFLAGS} --get ${kind}
                        OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                        COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(deb_${kind} UNIX_COMMAND "${deb_${kind}}")
    endforeach()
    target_compile_options(velmora_common_cfg INTERFACE ${deb_CPPFLAGS} ${deb_CXXFLAGS})
    target_link_options(velmora_common_cfg INTERFACE ${deb_LDFLAGS})
endif()
