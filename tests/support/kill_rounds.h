// Kill campaigns inside a test: a piece of work runs in a forked child that
// is SIGKILLed at random moments, and the test looks at what each child
// left.
#pragma once

#include <functional>

namespace quorvin::testing {

struct KillRoundsResult {
  int rounds = 0;        // children started and ended
  int killedMidway = 0;  // of those, the ones the signal ended
  long tookMicros = 0;   // how long the work takes when nothing stops it
};

struct KillRoundsOptions {
  int maxRounds = 40;
  int budgetSeconds = 20;
  // The kills fall at random within the time the unkilled work took, times
  // this.
  double stretch = 1.0;
};

// Times `work` once in a child (it must end with true; the test fails
// otherwise), then runs it again in a child per round, each SIGKILLed after
// a random delay, until maxRounds or the time budget is reached. `prepare`
// runs before every child, the timed one included; `check(killed)` after
// each round's child has ended. A fatal failure in either stops the rounds.
KillRoundsResult RunKillRounds(const std::function<bool()>& work, const std::function<void()>& prepare,
                               const std::function<void(bool killed)>& check, const KillRoundsOptions& o = {});

}  // namespace quorvin::testing
