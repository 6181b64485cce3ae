wuro_fuzz(bson_json_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bson_json_fuzz.cpp DEPS common)
