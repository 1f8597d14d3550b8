// socket unit
