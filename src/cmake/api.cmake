# (this subsystem's library, tests and benchmarks go here)
