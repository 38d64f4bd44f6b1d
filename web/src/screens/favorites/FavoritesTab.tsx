export const FavoritesTab = () => <p className="muted">Client Favourites</p>;
