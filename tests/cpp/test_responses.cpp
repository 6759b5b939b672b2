// The delay-equation integrator against the method of steps in closed form, the scalar
// exponential, impulses as jumps, and its refusals.
#include <cmath>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include "responses.hpp"

namespace {

using lagsys::responses::Problem;
using lagsys::responses::simulate;

constexpr double tight = 1e-11;

// x' = a x + b x(t - 1), x = 1 on [-1, 0]: (1 + b/a) e^{at} - b/a on [0, 1]; on [1, 2], with
// s = t - 1, C e^{as} + b (1 + b/a) s e^{as} + b^2/a^2 where C = x(1) - b^2/a^2.
double method_of_steps(double a, double b, double t) {
    const double first = (1.0 + b / a) * std::exp(a * std::min(t, 1.0)) - b / a;
    if (t <= 1.0) return first;
    const double s = t - 1.0;
    const double C = first - b * b / (a * a);
    return C * std::exp(a * s) + b * (1.0 + b / a) * s * std::exp(a * s) + b * b / (a * a);
}

Problem scalar_problem(double a, double b) {
    Problem pr;
    pr.n = 1;
    pr.state_matrices = {a, b};
    pr.state_delays = {0.0, 1.0};
    pr.initial = {1.0};
    pr.history_times = {-1.0, 0.0};
    pr.history_values = {1.0, 1.0};
    pr.rtol = 1e-12;
    pr.atol = 1e-14;
    return pr;
}

// x' = a x + u(t - g), x(0) = x0, one input.
Problem first_order(double a, double g, double x0) {
    Problem pr;
    pr.n = 1;
    pr.inputs = 1;
    pr.state_matrices = {a};
    pr.state_delays = {0.0};
    pr.input_matrices = {1.0};
    pr.input_delays = {g};
    pr.initial = {x0};
    pr.rtol = 1e-11;
    pr.atol = 1e-13;
    return pr;
}

class MethodOfSteps : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(MethodOfSteps, MatchesTheClosedFormOnTwoIntervals) {
    const auto [a, b] = GetParam();
    std::vector<double> times, states(200);
    for (int i = 1; i <= 200; ++i) times.push_back(0.01 * i);
    const auto stats = simulate(scalar_problem(a, b), times.data(), times.size(), states.data());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double exact = method_of_steps(a, b, times[i]);
        EXPECT_NEAR(states[i], exact, tight * std::max(1.0, std::abs(exact))) << "t = " << times[i];
    }
    EXPECT_GE(stats.breaking_points, 2u);  // 1 and 2 are stepped onto
    EXPECT_LE(stats.largest_error, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Coefficients, MethodOfSteps,
                         ::testing::Values(std::make_pair(-1.0, 0.5), std::make_pair(-2.0, -1.5),
                                           std::make_pair(0.5, -1.0), std::make_pair(-0.3, 2.0)));

TEST(Responses, AStepIntoAScalarLagIsTheExponentialRiseAfterTheInputDelay) {
    // x' = -2 x + u(t - 0.7), u a unit step: x = (1 - e^{-2 (t - 0.7)}) / 2 after 0.7.
    Problem pr = first_order(-2.0, 0.7, 0.0);
    pr.input_times = {0.0};
    pr.input_values = {1.0};
    std::vector<double> times{0.0, 0.5, 0.7, 0.71, 1.0, 3.0}, states(times.size());
    simulate(pr, times.data(), times.size(), states.data());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double exact = times[i] <= 0.7 ? 0.0 : 0.5 * (1.0 - std::exp(-2.0 * (times[i] - 0.7)));
        EXPECT_NEAR(states[i], exact, 1e-10) << "t = " << times[i];
    }
}

TEST(Responses, ImpulsesMakeTheStateJump) {
    // x' = -x + u, x(0) = 1, impulses of weight 2 at 0 and 3 at 0.5.
    Problem pr = first_order(-1.0, 0.0, 1.0);
    pr.impulse_times = {0.0, 0.5};
    pr.impulse_values = {2.0, 3.0};
    pr.rtol = 1e-11;
    pr.atol = 1e-13;
    std::vector<double> times{0.0, 0.25, 0.5, 1.0}, states(times.size());
    simulate(pr, times.data(), times.size(), states.data());
    EXPECT_NEAR(states[0], 3.0, 1e-12);
    EXPECT_NEAR(states[1], 3.0 * std::exp(-0.25), 1e-10);
    EXPECT_NEAR(states[2], 3.0 * std::exp(-0.5) + 3.0, 1e-10);  // the value after the jump
    EXPECT_NEAR(states[3], 3.0 * std::exp(-1.0) + 3.0 * std::exp(-0.5), 1e-10);
}

TEST(Responses, RefusesInconsistentInput) {
    Problem pr = scalar_problem(-1.0, 0.5);
    std::vector<double> times{0.0, 1.0}, states(2);
    Problem bad = pr;
    bad.rtol = 0.0;
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
    bad = pr;
    bad.state_delays = {0.0, -1.0};
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
    bad = pr;
    bad.initial = {1.0, 2.0};
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
    std::vector<double> backwards{1.0, 0.5};
    EXPECT_THROW(simulate(pr, backwards.data(), 2, states.data()), std::invalid_argument);
    bad = pr;
    bad.state_matrices = {NAN, 0.5};
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
}

// A system of three uncoupled scalar equations with the delays 0 and 1, in compressed rows: the
// same diagonal A_0 and A_1 as the dense problem with rows scaled by a, b.
lagsys::responses::SparseMatrix diagonal(const std::vector<double>& d) {
    lagsys::responses::SparseMatrix S;
    S.row_starts = {0};
    for (std::size_t i = 0; i < d.size(); ++i) {
        S.columns.push_back(static_cast<std::int64_t>(i));
        S.values.push_back(d[i]);
        S.row_starts.push_back(static_cast<std::int64_t>(i + 1));
    }
    return S;
}

TEST(Responses, SparseTermsAgreeWithTheClosedForm) {
    const std::vector<double> a{-1.0, -2.0, 0.5}, b{0.5, -1.5, -1.0};
    Problem pr;
    pr.n = 3;
    pr.sparse_matrices = {diagonal(a), diagonal(b)};
    pr.sparse_delays = {0.0, 1.0};
    pr.initial = {1.0, 1.0, 1.0};
    pr.rtol = 1e-12;
    pr.atol = 1e-14;
    // Only the sum of the components is written: P = [1 1 1].
    pr.projection = {1.0, 1.0, 1.0};
    pr.projection_rows = 1;
    std::vector<double> times, sums(100);
    for (int i = 1; i <= 100; ++i) times.push_back(0.02 * i);
    simulate(pr, times.data(), times.size(), sums.data());
    for (std::size_t i = 0; i < times.size(); ++i) {
        double exact = 0.0;
        for (std::size_t j = 0; j < 3; ++j) exact += method_of_steps(a[j], b[j], times[i]);
        EXPECT_NEAR(sums[i], exact, 3 * tight * std::max(1.0, std::abs(exact))) << "t = " << times[i];
    }
}

TEST(Responses, LongDecayIntoSubnormalsEndsNearZeroAndLeavesTheFloatingPointModeAlone) {
    // x' = -x - x(t - 1) decays like e^{-0.6 t}: by t = 2000 it is far below the smallest double.
    Problem pr = scalar_problem(-1.0, -1.0);
    pr.rtol = 1e-8;
    pr.atol = 1e-10;
    pr.max_step = 0.05;
    std::vector<double> times{1.0, 2000.0}, states(2);
#if defined(__SSE2__)
    const unsigned int before = _mm_getcsr();
#endif
    const auto stats = simulate(pr, times.data(), 2, states.data());
    EXPECT_NEAR(states[0], method_of_steps(-1.0, -1.0, 1.0), 1e-7);
    EXPECT_LT(std::abs(states[1]), 1e-300);
    EXPECT_GE(stats.steps, 40000u);
#if defined(__SSE2__)
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, before & ~0x3Fu);  // the modes; the low six bits are flags
#endif
}

TEST(Responses, ASmoothHistoryIsInterpolatedByCubics) {
    // x' = b x(t - 1) from phi(theta) = e^(lam theta), lam = W_0(b) a root: x(t) = e^(lam t).
    // 65 samples: linear interpolation errs by some 4e-6 of phi, cubics by less than 1e-9.
    const double b = -0.2, lam = -0.2591711018190737;
    Problem pr = scalar_problem(0.0, b);
    pr.history_times.clear();
    pr.history_values.clear();
    for (int i = 0; i <= 64; ++i) {
        pr.history_times.push_back(-1.0 + i / 64.0);
        pr.history_values.push_back(std::exp(lam * pr.history_times.back()));
    }
    std::vector<double> times{0.5, 1.0, 2.0, 3.0}, linear(4), cubic(4);
    simulate(pr, times.data(), times.size(), linear.data());
    pr.smooth_history = true;
    simulate(pr, times.data(), times.size(), cubic.data());
    double linear_error = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_NEAR(cubic[i], std::exp(lam * times[i]), 1e-9) << "t = " << times[i];
        linear_error = std::max(linear_error, std::abs(linear[i] - std::exp(lam * times[i])));
    }
    EXPECT_GT(linear_error, 1e-7);
}

TEST(Responses, TheImplicitMethodFollowsAStiffScalarEquationInFewSteps) {
    // x' = a x + b x(t - 1), x = 1 on [-1, 0], with a transient e^(-10^4 t): the closed form on
    // [0, 2]. The explicit method needs some 3 |a| / 3.3 steps per unit of time to stay stable.
    for (const double a : {-1e4, -1e6}) {
        Problem pr = scalar_problem(a, 0.5 * -a);
        pr.stiff = true;
        pr.rtol = 1e-9;
        pr.atol = 1e-12;
        std::vector<double> times, states(40);
        for (int i = 1; i <= 40; ++i) times.push_back(0.05 * i);
        const auto stats = simulate(pr, times.data(), times.size(), states.data());
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(states[i], method_of_steps(a, -0.5 * a, times[i]), 1e-7) << "a = " << a << ", t = " << times[i];
        }
        EXPECT_LT(stats.steps + stats.rejected, 2000u);
    }
}

TEST(Responses, TheImplicitMethodMatchesTheClosedFormOfMildSystems) {
    for (const auto& [a, b] : {std::make_pair(-1.0, 0.5), std::make_pair(0.5, -1.0)}) {
        Problem pr = scalar_problem(a, b);
        pr.stiff = true;
        pr.rtol = 1e-10;
        pr.atol = 1e-12;
        std::vector<double> times, states(100);
        for (int i = 1; i <= 100; ++i) times.push_back(0.02 * i);
        simulate(pr, times.data(), times.size(), states.data());
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double exact = method_of_steps(a, b, times[i]);
            EXPECT_NEAR(states[i], exact, 1e-8 * std::max(1.0, std::abs(exact))) << "t = " << times[i];
        }
    }
}

TEST(Responses, TheImplicitMethodWithoutUndelayedTermsIsExact) {
    // x' = -x(t - 1), x = 1 on [-1, 0]: 1 - t on [0, 1], 1 - t + (t - 1)^2 / 2 on [1, 2]; the
    // stages solve with the identity, and the pieces are polynomials of degree <= 2.
    Problem pr;
    pr.n = 1;
    pr.sparse_matrices = {diagonal({-1.0})};
    pr.sparse_delays = {1.0};
    pr.initial = {1.0};
    pr.stiff = true;
    std::vector<double> times{0.5, 1.0, 1.5, 2.0}, states(4);
    simulate(pr, times.data(), times.size(), states.data());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        EXPECT_NEAR(states[i], 1.0 - t + (t > 1.0 ? 0.5 * (t - 1.0) * (t - 1.0) : 0.0), 1e-13) << "t = " << t;
    }
}

TEST(Responses, AStiffSystemStopsAtTheStepBudget) {
    // x' = -1e9 x: an explicit method needs some 3e8 steps for t in [0, 1].
    Problem pr = first_order(-1e9, 0.0, 1.0);
    pr.max_steps = 10'000;
    std::vector<double> times{0.0, 1.0}, states(2);
    EXPECT_THROW(simulate(pr, times.data(), 2, states.data()), std::runtime_error);
    pr.max_steps = 0;
    pr.rtol = 1e-6;
    pr.atol = 1e-8;
    std::vector<double> short_times{0.0, 2e-8};
    simulate(pr, short_times.data(), 2, states.data());
    EXPECT_NEAR(states[1], std::exp(-20.0), 1e-8);
}

TEST(Responses, RefusesMalformedSparseMatricesAndProjections) {
    Problem pr;
    pr.n = 3;
    pr.initial = {1.0, 1.0, 1.0};
    pr.sparse_matrices = {diagonal({1.0, 2.0, 3.0})};
    pr.sparse_delays = {0.0};
    std::vector<double> times{0.0, 1.0}, states(6);
    Problem bad = pr;
    bad.sparse_matrices[0].columns[1] = 3;  // outside [0, n)
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
    bad = pr;
    bad.sparse_matrices[0].row_starts = {0, 2, 1, 3};  // not increasing
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
    bad = pr;
    bad.sparse_delays = {0.0, 1.0};
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
    bad = pr;
    bad.projection = {1.0, 1.0};
    bad.projection_rows = 1;
    EXPECT_THROW(simulate(bad, times.data(), 2, states.data()), std::invalid_argument);
}

}  // namespace
