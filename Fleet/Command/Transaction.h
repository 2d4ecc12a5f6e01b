// A run's changes to the machine, each with its undo: steps run in order,
// with a check for a held signal between two of them; a failed step or a
// signal undoes what was done, newest first. Commit ends the undo.
#ifndef FLEET_TRANSACTION_H_
#define FLEET_TRANSACTION_H_

#include <functional>
#include <string>
#include <vector>

class Transaction;

// A step: makes its change, records its undo with Done, and says what
// stopped it (empty when it was done, or had nothing to do).
using Step = std::function<std::string (Transaction &)>;

class Transaction {
public:
  // PendingSignal: the held signal that arrived, or 0 (TakePendingSignal).
  explicit Transaction (std::function<int ()> PendingSignal);

  // A change made: What names it if its Undo fails.
  void Done (const std::string &What, std::function<bool ()> Undo);

  // Runs Steps in order; on a failure or a signal, undoes and says why
  // (the reason, then what the undo left), else empty.
  std::string Run (const std::vector<Step> &Steps);

  // Whether the machine is changed after Run: true once a step is done, and
  // still true after a failure whose undo left something.
  bool Changed () const { return mChanged; }

  // The changes stay: nothing is undone after this.
  void Commit ();

private:
  std::string Undo (const std::string &Reason);

  struct Change {
    std::string            What;
    std::function<bool ()> Undo;
  };

  std::function<int ()>  mPendingSignal;
  std::vector<Change>    mChanges;
  bool                   mChanged = false;
};

#endif
