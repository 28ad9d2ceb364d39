# CMake toolchain for x86_64-w64-mingw32 on Debian (g++-mingw-w64-x86-64-posix).
#
# The -posix compilers are named explicitly: the win32 thread model lacks std::thread and
# std::mutex, and Debian's unsuffixed names follow an alternative that may point to it.
#
# Libraries and packages are searched only in the mingw sysroot and in the prefixes that
# scripts/windows-toolchain.sh caches; programs only on the build machine.
#   VELMORA_WINDOWS_CACHE     cache folder (default ~/.cache/velmora-windows)
#   VELMORA_WINDOWS_PREFIXES  ;-separated prefixes, replacing the cache's current qt6-base, curl,
#                             microhttpd, googletest and noarch (header-only libraries)
# Both are read from the environment too, because try_compile projects re-read this file
# without the cache.
#
# With the cached Qt: <qt>/bin/qt-cmake -S . -B build  (it chain-loads the copy of this file that
# the Qt build used), or add -DQT_CHAINLOAD_TOOLCHAIN_FILE=<this file> to use this one.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_velmora_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER /usr/bin/${_velmora_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${_velmora_triple}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${_velmora_triple}-windres)
# CMake guesses the binutils prefix from the compiler's name, which the -posix suffix defeats.
foreach(_velmora_tool AR RANLIB NM OBJCOPY OBJDUMP STRIP DLLTOOL READELF ADDR2LINE)
    string(TOLOWER "${_velmora_tool}" _velmora_name)
    set(CMAKE_${_velmora_tool} /usr/bin/${_velmora_triple}-${_velmora_name}
        CACHE FILEPATH "mingw-w64 ${_velmora_name}")
endforeach()
set(CMAKE_LINKER /usr/bin/${_velmora_triple}-ld CACHE FILEPATH "mingw-w64 ld")

if(NOT DEFINED VELMORA_WINDOWS_CACHE)
    if(DEFINED ENV{VELMORA_WINDOWS_CACHE})
        set(VELMORA_WINDOWS_CACHE "$ENV{VELMORA_WINDOWS_CACHE}")
    else()
        set(VELMORA_WINDOWS_CACHE "$ENV{HOME}/.cache/velmora-windows")
    endif()
endif()
if(NOT DEFINED VELMORA_WINDOWS_PREFIXES)
    if(DEFINED ENV{VELMORA_WINDOWS_PREFIXES})
        set(VELMORA_WINDOWS_PREFIXES "$ENV{VELMORA_WINDOWS_PREFIXES}")
    else()
        set(VELMORA_WINDOWS_PREFIXES "${VELMORA_WINDOWS_CACHE}/qt6-base" "${VELMORA_WINDOWS_CACHE}/curl"
            "${VELMORA_WINDOWS_CACHE}/microhttpd" "${VELMORA_WINDOWS_CACHE}/googletest"
            "${VELMORA_WINDOWS_CACHE}/noarch")
    endif()
endif()

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_velmora_triple} ${VELMORA_WINDOWS_PREFIXES})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the build machine's .pc files.
set(_velmora_pc_dirs "")
foreach(_velmora_prefix IN LISTS VELMORA_WINDOWS_PREFIXES)
    list(APPEND _velmora_pc_dirs "${_velmora_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _velmora_pc_dirs "${_velmora_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_velmora_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Lets ctest and gtest_discover_tests run the .exe files. wine-run (from the script) puts the
# mingw runtime and Qt's DLLs on Wine's search path; plain wine64 needs them beside the .exe.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(VELMORA_WINE_RUN NAMES wine-run wine64 PATHS "${VELMORA_WINDOWS_CACHE}/bin" /usr/lib/wine
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(VELMORA_WINE_RUN)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_WINE_RUN}")
    endif()
endif()
