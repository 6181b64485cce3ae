wuro_fuzz(paxu_remote_cli_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_remote_cli_fuzz.cpp DEPS wuro_paxu testkit_emulator)
