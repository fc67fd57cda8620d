dravik_test(engine_jpeg_test SHARED_PROCESS SOURCES ../jpeg/tests/jpeg_test.cpp
  DEPS engine engine_test_jpeg tovira_tiff tovira_cms PkgConfig::DRAVIK_TEST_LIBJPEG)
