# The engine switches are read once per process: one executable per state of the environment.
dravik_test(engine_switches_default_test SOURCES ../pipeline/tests/pipeline_test.cpp DEPS engine)
target_compile_definitions(engine_switches_default_test PRIVATE ENGINE_SWITCHES_DEFAULT)
dravik_test(engine_switches_first_test SOURCES ../pipeline/tests/pipeline_test.cpp DEPS engine
  ENV "DRAVIK_RAW= 0 " "DRAVIK_RAW_NR=false" "DRAVIK_RAW_NR_PLACA=00" "DRAVIK_V2_DETAIL=true"
      "DRAVIK_PRESET_SHARPEN=1.5" "DRAVIK_PRESET_GPU=0" "DRAVIK_PRESET_NORVEL=0"
      "DRAVIK_PRESET_V3=0" "DRAVIK_WB_LR=0" "DRAVIK_LUZ_LR=0" "DRAVIK_VIG_LR=0"
      "DRAVIK_CLAR_LR=0" "DRAVIK_LUZ_LOCAL=0" "DRAVIK_PARTES=0" "DRAVIK_PARTES_LIMITE=Pessoas"
      "DRAVIK_RECORTE=0")
target_compile_definitions(engine_switches_first_test PRIVATE ENGINE_SWITCHES_FIRST)
dravik_test(engine_switches_second_test SOURCES ../pipeline/tests/pipeline_test.cpp DEPS engine
  ENV "DRAVIK_V2_DETAIL=1" "DRAVIK_PRESET_SHARPEN=0" "DRAVIK_PRESET_NORVEL=1" "DRAVIK_PRESET_V3=1"
      "DRAVIK_PARTES_LIMITE=pessoas" "DRAVIK_PRESET_GPU=1")
target_compile_definitions(engine_switches_second_test PRIVATE ENGINE_SWITCHES_SECOND)
dravik_test(engine_switches_third_test SOURCES ../pipeline/tests/pipeline_test.cpp DEPS engine
  ENV "DRAVIK_PRESET_SHARPEN=3.5" "DRAVIK_PRESET_V3=0")
target_compile_definitions(engine_switches_third_test PRIVATE ENGINE_SWITCHES_THIRD)
