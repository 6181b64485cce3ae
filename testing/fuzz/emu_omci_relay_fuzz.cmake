wuro_fuzz(emu_omci_relay_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/emu_omci_relay_fuzz.cpp DEPS testkit_emulator)
