"""End-to-end tests: the real programs driven from outside, as a user drives them."""
