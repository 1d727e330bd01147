"""The commands: each parses its options, plans with the library, runs the plan and
reports. Only this layer knows of argparse, progress bars and exit statuses."""
