// The layer's own parsers, printed forms, names and environment readers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu/gpu.h"

namespace {

namespace gpu = platform_gpu;
using gpu::Backend;
using gpu::Backends;

// One row of the table below. The loop compares the whole set, so a backend too many fails a row
// just as a missing one does.
struct ListCase {
  const char* text;
  Backends want;
};

TEST(Switches, BackendListsParseWordsAndSkipTheUnknown) {
  const Backends vk = Backends::of(Backend::Vulkan);
  const Backends dx = Backends::of(Backend::Dx12);
  const Backends gl = Backends::of(Backend::Gl);
  const Backends mtl = Backends::of(Backend::Metal);
  // Only a comma separates words. "d3d12 , opengl" splits in two, each word is trimmed, and the
  // result is Dx12 and Gl. "vulkan;dx12" stays one unknown word and adds nothing, not even Vulkan.
  const ListCase cases[] = {
      {"vulkan", vk},
      {" Vulkan ", vk},
      {"VK", vk},
      {"metal", mtl},
      {"mtl", mtl},
      {"dx12,gl", dx | gl},
      {"d3d12 , opengl", dx | gl},
      {"gles", gl},
      {"vulkan,metal,dx12,gl", Backends::all()},
      {"vulkan,foo", vk},
      {",,vulkan,", vk},
      {"", Backends::none()},
      {"   ", Backends::none()},
      {"foo", Backends::none()},
      {"off", Backends::none()},
      {"vulkan;dx12", Backends::none()},
  };
  // The quotes in the failure message make a row of blanks visible.
  for (const auto& c : cases)
    EXPECT_EQ(gpu::parse_backends(c.text), c.want) << '"' << c.text << '"';
}

TEST(Switches, BackendSetsPrintInAFixedOrder) {
  EXPECT_EQ(gpu::to_string(Backends::none()), "{}");
  EXPECT_EQ(gpu::to_string(Backends::of(Backend::Vulkan)), "{Vulkan}");
  // The set is put together as Gl, Vulkan, Dx12 but prints Vulkan first and OpenGL last, so the
  // printer sets the order and not the caller.
  EXPECT_EQ(gpu::to_string(Backends::of(Backend::Gl) | Backends::of(Backend::Vulkan) |
                           Backends::of(Backend::Dx12)),
            "{Vulkan, Direct3D 12, OpenGL}");
  EXPECT_EQ(gpu::to_string(Backends::all()), "{Vulkan, Metal, Direct3D 12, OpenGL}");
  EXPECT_EQ(gpu::to_string(gpu::parse_backends("metal")), "{Metal}");
  EXPECT_EQ(gpu::kSupportedBackends, Backends::of(Backend::Vulkan));
}

TEST(Switches, NamesOfBackendsDeviceTypesAndLossReasons) {
  EXPECT_EQ(gpu::backend_name(Backend::Vulkan), "Vulkan");
  EXPECT_EQ(gpu::backend_name(Backend::Dx12), "Direct3D 12");
  EXPECT_EQ(gpu::backend_name(Backend::Gl), "OpenGL");
  EXPECT_EQ(gpu::backend_name(Backend::Metal), "Metal");
  EXPECT_EQ(gpu::device_type_name(gpu::DeviceType::DiscreteGpu), "discrete GPU");
  EXPECT_EQ(gpu::device_type_name(gpu::DeviceType::IntegratedGpu), "integrated GPU");
  EXPECT_EQ(gpu::device_type_name(gpu::DeviceType::VirtualGpu), "virtual GPU");
  EXPECT_EQ(gpu::device_type_name(gpu::DeviceType::Cpu), "CPU");
  EXPECT_EQ(gpu::device_type_name(gpu::DeviceType::Other), "other");
  EXPECT_EQ(gpu::device_lost_reason_name(gpu::DeviceLostReason::Unknown), "Unknown");
  EXPECT_EQ(gpu::device_lost_reason_name(gpu::DeviceLostReason::Destroyed), "Destroyed");
  // An out-of-memory error prints a fixed text and drops its own message, while a validation error
  // prints its message unchanged.
  EXPECT_EQ(gpu::error_text({gpu::ErrorKind::OutOfMemory, "buffer x: 5 bytes"}), "Out of Memory");
  EXPECT_EQ(gpu::error_text({gpu::ErrorKind::Validation, "bad"}), "bad");
}

TEST(Switches, Dx12CompilerIsParsedAndRefusedWithAReason) {
  EXPECT_EQ(gpu::parse_dx12_compiler("fxc"), gpu::Dx12Compiler::Fxc);
  EXPECT_EQ(gpu::parse_dx12_compiler(" DXC "), gpu::Dx12Compiler::Dxc);
  const auto bad = gpu::parse_dx12_compiler("clang");
  // This has to stop the test, because the lines below read error(), which is only there when
  // parsing failed.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("\"clang\""), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().back() == '.', false);
}

// The readers look at the environment afresh, so one process can try several values.
TEST(Switches, EnvironmentReaders) {
  // setenv and unsetenv take C strings, hence the std::string copies. The environment belongs to
  // the whole process, so each variable is unset again once its checks are done.
  const std::string backend(gpu::kBackendVariable), compiler(gpu::kDx12CompilerVariable),
      validation(gpu::kValidationVariable), indirect(gpu::kIndirectValidationVariable);
  // No value set below names Dx12, so getting it back shows that the fallback was used.
  const Backends fallback = Backends::of(Backend::Dx12);
  unsetenv(backend.c_str());
  EXPECT_EQ(gpu::backends_from_env(fallback), fallback);
  setenv(backend.c_str(), "gl, vulkan", 1);
  EXPECT_EQ(gpu::backends_from_env(fallback),
            Backends::of(Backend::Gl) | Backends::of(Backend::Vulkan));
  // With no known word the parsed set is empty, and the reader then returns the fallback instead
  // of an empty set.
  setenv(backend.c_str(), "nothing", 1);
  EXPECT_EQ(gpu::backends_from_env(fallback), fallback);
  unsetenv(backend.c_str());

  // Dxc differs from the default, so this result can only come from the variable.
  setenv(compiler.c_str(), "dxc", 1);
  EXPECT_EQ(gpu::backend_options_from_env().dx12_shader_compiler, gpu::Dx12Compiler::Dxc);
  setenv(compiler.c_str(), "nonsense", 1);  // refused: the default stays
  EXPECT_EQ(gpu::backend_options_from_env().dx12_shader_compiler, gpu::Dx12Compiler::Fxc);
  unsetenv(compiler.c_str());

  // Both are cleared first, since the shell that started the test may have set them.
  unsetenv(validation.c_str());
  unsetenv(indirect.c_str());
  EXPECT_FALSE(gpu::instance_flags_from_env().validation);
  setenv(validation.c_str(), "0", 1);
  setenv(indirect.c_str(), "", 1);
  auto flags = gpu::instance_flags_from_env();
  EXPECT_FALSE(flags.validation);
  EXPECT_TRUE(flags.validate_indirect_calls);  // any value but "0"
  setenv(validation.c_str(), "1", 1);
  EXPECT_TRUE(gpu::instance_flags_from_env().validation);
  unsetenv(validation.c_str());
  unsetenv(indirect.c_str());
}

}  // namespace
