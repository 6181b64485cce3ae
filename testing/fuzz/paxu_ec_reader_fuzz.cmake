wuro_fuzz(paxu_ec_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_ec_reader_fuzz.cpp DEPS testkit_emulator)
