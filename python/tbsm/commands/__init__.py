"""The command line's subcommands, one module each: `grid`, `params`,
`eval`, `equilibria`, `explore` (and the sweep's, `tbsm.sweep.command`),
sharing the option helpers of `options`; `tbsm.cli` assembles them and runs
every one under the same signal handling and exit map (`tbsm._exits`)."""
