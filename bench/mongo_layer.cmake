wuro_bench(mongo_layer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mongo_layer.cpp
           DEPS common testkit_mongo mongo::mongoc_shared)
