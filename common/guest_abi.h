#pragma once
// The console's calling convention for every guest-facing entry. It is the
// host's own here; a build for another host sets it in this one place.
#define GUEST_ABI __attribute__((sysv_abi))
