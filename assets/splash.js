// splash script: filled in with the splash page
