# Builds the page with Debian's Emscripten (package emscripten): the toolchain file that comes
# with it, found where em-config says Emscripten lives.
find_program(MAPCARVE_EM_CONFIG em-config PATHS /usr/bin REQUIRED)
execute_process(COMMAND ${MAPCARVE_EM_CONFIG} EMSCRIPTEN_ROOT OUTPUT_VARIABLE mapcarve_emscripten_root
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
include(${mapcarve_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)
