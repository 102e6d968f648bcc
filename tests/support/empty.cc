// Keeps the support library non-empty before any support unit exists.
