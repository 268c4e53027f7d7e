#include "util/child_environment.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/program_runner.h"

namespace qx {
namespace {

// Sets a variable for the life of the value.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name); }

 private:
  const char* name;
};

TEST(ChildEnvironment, LeavesTheApiKeyOutAndKeepsTheRest) {
  ScopedVariable key(kApiKeyEnvironmentVariable, "secret-key");
  ScopedVariable similar("QUARRIX_API_KEY_HINT", "kept");
  ChildEnvironment environment;
  bool sawSimilar = false;
  for (char** entry = environment.Get(); *entry; ++entry) {
    std::string_view text = *entry;
    EXPECT_FALSE(text.starts_with("QUARRIX_API_KEY=")) << text;
    sawSimilar = sawSimilar || text == "QUARRIX_API_KEY_HINT=kept";
  }
  EXPECT_TRUE(sawSimilar);

  // The programs the runner starts see the same.
  ProgramRun run = SystemProgramRunner().Run("env", {}, std::chrono::minutes(1));
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.output.find("secret-key"), std::string::npos);
  EXPECT_NE(run.output.find("QUARRIX_API_KEY_HINT=kept\n"), std::string::npos);
}

TEST(RemoveSecretsFromEnvironment, ZeroesTheValueWhereItWas) {
  ScopedVariable key(kApiKeyEnvironmentVariable, "secret-key");
  char* value = std::getenv(kApiKeyEnvironmentVariable);
  ASSERT_NE(value, nullptr);
  RemoveSecretsFromEnvironment();
  EXPECT_EQ(std::getenv(kApiKeyEnvironmentVariable), nullptr);
  // setenv's copy is still allocated (glibc keeps it): its bytes are zero.
  EXPECT_EQ(std::string(value, 10), std::string(10, '\0'));
}

}  // namespace
}  // namespace qx
