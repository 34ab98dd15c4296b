// The chain's source of random numbers. It is the one place that draws
// from R's generator (island_chain.cpp), so that a stored seeded run
// replays draw for draw: the chain and anything it hands this source to
// (the fast evaluator's early acceptance test) draw in the chain's order.
#ifndef TARNWICK_ISLAND_RANDOM_H
#define TARNWICK_ISLAND_RANDOM_H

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
};

#endif
