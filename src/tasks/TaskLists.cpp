/*
 * Searches a task list by group or name and unlinks what matches, taking no lock, so the caller
 * must hold the one that guards the list.
 */
#include "foundation/Checks.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

namespace zel {

bool FindAndRemoveAllTasksByGroupName(TaskList& tasks, const std::string& groupName) {
  // Ungrouped tasks have an empty group, so an empty name would match all of them.
  ZEL_ASSERT(!groupName.empty());
  ZEL_LOG_DEBUG("group: " << groupName);
  bool removed = false;
  for (auto it = tasks.begin(); it != tasks.end();) {
    if ((*it)->Group() == groupName) {
      ZEL_LOG_TRACE("erasing: " << (*it)->Name() << " of " << groupName);
      it = tasks.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

TaskPtr FindAndRemoveTaskByGroupName(TaskList& tasks, const std::string& groupName) {
  ZEL_ASSERT(!groupName.empty());
  ZEL_LOG_DEBUG("group: " << groupName);
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if ((*it)->Group() == groupName) {
      ZEL_LOG_TRACE("erasing: " << (*it)->Name() << " of " << groupName);
      // The copy keeps the task alive once the list's reference is gone.
      TaskPtr task = *it;
      tasks.erase(it);
      return task;
    }
  }
  return TaskPtr();
}

TaskPtr FindAndRemoveTaskBySubstring(TaskList& tasks, const std::string& substring) {
  // Every name contains the empty string, so an empty substring would take whichever task is
  // first.
  ZEL_ASSERT(!substring.empty());
  ZEL_LOG_TRACE("substring: " << substring);
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if ((*it)->Name().find(substring) != std::string::npos) {
      ZEL_LOG_TRACE("erasing: " << (*it)->Name() << " containing substring " << substring);
      TaskPtr task = *it;
      tasks.erase(it);
      return task;
    }
  }
  return TaskPtr();
}

}  // namespace zel
