wuro_fuzz(file_transfer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_fuzz.cpp DEPS wuro_paxu testkit_emulator)
