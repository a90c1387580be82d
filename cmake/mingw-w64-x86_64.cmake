# Cross-building the Windows programs on Debian with MinGW-w64 (x86_64, the posix thread
# model: std::thread and std::mutex need it with GCC 12):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# scripts/build-windows does this. The programs are linked fully static, so that they
# need no DLL of MinGW's (libwinpthread-1.dll, libstdc++-6.dll, libgcc_s_seh-1.dll)
# beside them: they import only the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TUNRO_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix names: the plain ones follow update-alternatives and may name the win32
# thread model.
set(CMAKE_C_COMPILER ${TUNRO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TUNRO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TUNRO_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${TUNRO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${TUNRO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers of the target only; programs (the build's tools) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TUNRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
