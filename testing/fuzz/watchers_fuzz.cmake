wuro_fuzz(watchers_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watchers_fuzz.cpp DEPS wuro3 testkit_emulator)
