#pragma once

#include "../common/HostServices.h"

// Holds the host's I/O mutex for a scope, released on every way out, an exception included.
// A host that gave no mutex gets no locking.
class ScopedIoLock {
public:
    explicit ScopedIoLock(HostIoMutex* pMutex) : m_pMutex(pMutex) {
        if (m_pMutex)
            m_pMutex->lock();
    }
    ~ScopedIoLock() {
        if (m_pMutex)
            m_pMutex->unlock();
    }
    ScopedIoLock(const ScopedIoLock&) = delete;
    ScopedIoLock& operator=(const ScopedIoLock&) = delete;

private:
    HostIoMutex* m_pMutex;
};
