# The contract suite against the Win32 backend under Wine (filled in with its harness).
