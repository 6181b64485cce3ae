wuro_fuzz(dpoe_emulator_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_emulator_fuzz.cpp DEPS testkit_emulator)
