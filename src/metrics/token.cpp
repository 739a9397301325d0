#include "metrics/token.h"

#include <mutex>
#include <random>
#include <string_view>

namespace metrics {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTokenLength = 40;

// One generator for the whole process, as every prober draws from it. Seeded
// from the OS entropy source on first use so that runs differ.
struct SharedGenerator {
  std::mutex mutex;
  std::mt19937_64 engine = seeded();

  static std::mt19937_64 seeded() {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }
};

SharedGenerator& generator() {
  static SharedGenerator shared;
  return shared;
}

}  // namespace

std::string generateToken() {
  std::uniform_int_distribution<std::size_t> index(0, kAlphabet.size() - 1);
  std::string token(kTokenLength, '\0');
  SharedGenerator& g = generator();
  std::lock_guard lock(g.mutex);
  for (char& c : token) c = kAlphabet[index(g.engine)];
  return token;
}

}  // namespace metrics
