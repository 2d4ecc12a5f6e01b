/*
 * Runs steps in order and keeps an undo for each change they register through Done. A signal or a
 * failed step undoes these newest first, and Commit forgets them.
 */
#include "Transaction.h"

#include "System.h"

Transaction::Transaction (std::function<int ()> PendingSignal) : mPendingSignal (std::move (PendingSignal))
{
}

void
Transaction::Done (const std::string &What, std::function<bool ()> Undo)
{
  mChanges.push_back ({ What, std::move (Undo) });
  mChanged = true;
}

std::string
Transaction::Run (const std::vector<Step> &Steps)
{
  for (const Step &Each : Steps) {
    // Checked only between steps, so a signal during the last one stays pending.
    if (int Signal = mPendingSignal ()) {
      return Undo (std::string ("interrupted by ") + SignalName (Signal));
    }

    std::string  Problem = Each (*this);

    if (!Problem.empty ()) {
      return Undo (Problem);
    }
  }

  return "";
}

std::string
Transaction::Undo (const std::string &Reason)
{
  std::string  Failed;

  while (!mChanges.empty ()) {
    Change  Last = std::move (mChanges.back ());

    mChanges.pop_back ();
    if (!Last.Undo ()) {
      Failed += (Failed.empty () ? "" : ", ") + Last.What;
    }
  }

  // Stays true only if some undo failed; the remaining undos run regardless.
  mChanged = !Failed.empty ();
  return Reason + (Failed.empty () ? "; undone, the machine is as it was" : "; could not undo: " + Failed);
}

void
Transaction::Commit ()
{
  mChanges.clear ();
}
