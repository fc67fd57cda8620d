list(APPEND engine_test_sources ../pipeline/tests/files_test.cpp)
dravik_test(engine_workers_env_test SOURCES workers_env_test.cpp DEPS engine
  ENV "DRAVIK_WORKERS= +12 " "DRAVIK_RAM_MB= +2048")
