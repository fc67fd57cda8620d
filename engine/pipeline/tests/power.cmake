# The guard without a system bus (as in CI), and with the test switch replacing the system.
dravik_test(engine_pipeline_power_test SOURCES ../pipeline/tests/power_test.cpp DEPS engine base
  ENV "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/dravik-test-bus")
dravik_test(engine_pipeline_power_switch_test SOURCES ../pipeline/tests/power_test.cpp DEPS engine base
  ENV "DRAVIK_POWER_TEST= quente , critico "
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/dravik-test-bus")
target_compile_definitions(engine_pipeline_power_switch_test PRIVATE POWER_SWITCH_SET)
