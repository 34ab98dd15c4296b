// The chain's source of random numbers. It is the one place that draws
// from R's generator (island_random.cpp), so that a stored seeded run
// replays draw for draw: the chain and anything it hands this source to
// (the fast evaluator's early acceptance test) draw in the chain's order.
#ifndef TARNWICK_ISLAND_RANDOM_H
#define TARNWICK_ISLAND_RANDOM_H

#include <cstdint>

// A uniform drawn ahead on R's thread for the scoring of a proposal
// elsewhere (chains side by side): while a hold is in place on a thread,
// the one uniform that scoring may draw on that thread is this one, so that
// no worker calls R and the chain draws what it draws alone.
struct HeldUniform {
  double u = 0.0;
  int taken = 0;  // times handed out; more than once is a fault
};

// R's L'Ecuyer-CMRG generator (MRG32k3a) with its normals by inversion,
// stepped here as R steps it, so that a chain can draw on a thread of its
// own the very numbers it would draw from R. It holds a .Random.seed of
// that kind: the kind code and six integers.
class CmrgStream {
 public:
  // True when `seed` names L'Ecuyer-CMRG with normals by inversion: the one
  // kind whose draws are made here.
  static bool replays(const int* seed, int length);
  explicit CmrgStream(const int* seed);
  // The state as .Random.seed holds it.
  void save(int* seed) const;

  double uniform();
  double normal();

 private:
  static std::int64_t recur(std::uint32_t* x, std::int64_t a, int k, std::int64_t b,
                            std::int64_t m);
  int code_ = 0;
  std::uint32_t s_[6] = {};
};

class RandomSource {
 public:
  // Uniform on (0, 1).
  double uniform();
  // Uniform on 0 .. n - 1, as floor(n x uniform()).
  int index(int n);
  // Gamma with the shape and scale 1.
  double gamma(double shape);
  // Log-normal with the log's mean and standard deviation.
  double lognormal(double meanlog, double sdlog);

  // Puts `held` in place on the calling thread while it lives.
  class Hold {
   public:
    explicit Hold(HeldUniform& held) { current = &held; }
    ~Hold() { current = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  // Draws on the calling thread from `stream` instead of R while it lives.
  class Bind {
   public:
    explicit Bind(CmrgStream& stream) { bound = &stream; }
    ~Bind() { bound = nullptr; }
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;
  };

 private:
  static thread_local HeldUniform* current;
  static thread_local CmrgStream* bound;
};

#endif
