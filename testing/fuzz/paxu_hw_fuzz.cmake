wuro_fuzz(paxu_hw_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_hw_fuzz.cpp DEPS wuro_paxu testkit_emulator)
