wuro_fuzz(dpoe_file_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_file_fuzz.cpp DEPS wuro_dpoe testkit_emulator)
