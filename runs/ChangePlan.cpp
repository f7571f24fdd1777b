/*
 * Checks the change count and counts_ first, then compares the changes in index order and stops at
 * the first difference.
 */
#include "ChangePlan.h"

bool ChangePlan::SameChanges(const ChangePlan& other) const
{
    if (ChangeCount() != other.ChangeCount() || counts_ != other.counts_)
        return false;
    for (qsizetype i = 0; i < ChangeCount(); ++i) {
        if (!(Change(i) == other.Change(i)))
            return false;
    }
    return true;
}
