// db unit
