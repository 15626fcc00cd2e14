# The MSVC ABI without the MSVC toolchain: clang for x86_64-pc-windows-msvc, linked by
# lld-link. Debian ships no MSVC runtime, so programs are built without one (see
# msvc_consumer.c) and nothing links a default library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-ffreestanding -fno-stack-protector -mno-stack-arg-probe")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-fuse-ld=lld -nostdlib -Wl,/entry:Start -Wl,/subsystem:console -Wl,/nodefaultlib")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "No default libraries")
