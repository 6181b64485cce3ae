wuro_fuzz(paxu_emulator_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_emulator_fuzz.cpp DEPS testkit_emulator)
