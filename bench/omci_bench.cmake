wuro_bench(omci_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/omci_bench.cpp DEPS wuro_omci testkit_emulator NO_GBENCH)
