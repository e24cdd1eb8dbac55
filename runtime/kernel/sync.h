#pragma once
// The lock modules' resolvers and reports (mutexes and condition variables,
// reader-writer locks, semaphores).
#include <cstdint>

void* runtime_mutex_resolve(const char* import_name);
void runtime_mutex_report();
void* runtime_rwlock_resolve(const char* import_name);
void runtime_rwlock_report();
void* runtime_sema_resolve(const char* import_name);
void runtime_sema_report();
// Number of threads queued on a semaphore (0 for an unknown id).
int runtime_sema_waiters(uint32_t id);
