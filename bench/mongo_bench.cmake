wuro_bench(mongo_bench NO_GBENCH SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mongo_bench.cpp
           DEPS testkit_mongo mongo::mongoc_shared benchmark::benchmark)
