// filter unit
